// Every reference case: the input decodes and re-encodes to the exact expected bytes, or is
// rejected. The cases live outside the project and are read from the shared folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "oci/codec.hpp"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OciGolden, EveryCaseMatchesByteForByte) {
  fs::path dir = fs::path(JCR_SHARED_DIR) / "oci-golden";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no reference cases at " << dir;
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".in.json")) continue;
    std::string stem = name.substr(0, name.size() - 8);
    SCOPED_TRACE(stem);
    ++cases;
    std::string input = readFile(entry.path());
    auto spec = oci::decode(input);
    if (fs::exists(dir / (stem + ".err.txt"))) {
      EXPECT_FALSE(spec.ok()) << "accepted an input the reference rejects";
      continue;
    }
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    auto text = oci::encode(*spec);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, readFile(dir / (stem + ".out.json")));
  }
  EXPECT_EQ(cases, 38);
}

}  // namespace
