// The checkpoint file: read back as written, replaced whole, and a damaged one refused.
#include "dra/checkpoint.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Two claims: "0f3c" holds the same die device twice and "77" holds none, so both a filled and an
// empty device list go through the file. The first initializer is the request list and the fourth
// the stableId, as the checks further down read them back.
dra::Prepared sample() {
  dra::Prepared p;
  dra::PreparedDevice d{{"gpu", "other"},
                        "node-a",
                        "card-0000-3b-00-0-die-1",
                        "0000:3b:00.0-die1",
                        true,
                        "card-0000-3b-00-0",
                        false,
                        "k8s.jentor.com/claim=0f3c-card-0000-3b-00-0-die-1"};
  p["0f3c"] = {{"ns", "0f3c", "claim-a"}, {d, d}};
  p["77"] = {{"ns2", "77", "empty"}, {}};
  return p;
}

TEST(DraCheckpoint, WrittenAndReadBackTheSame) {
  char tmpl[] = "/tmp/jcr-dra-cp-XXXXXX";
  // mkdtemp rewrites the XXXXXX of tmpl in place, so tmpl must be a writable array. The new
  // directory is empty, so the first read finds no checkpoint file.
  fs::path dir = mkdtemp(tmpl);
  // A directory without the file reads as an empty Prepared, not as an error.
  ASSERT_TRUE(dra::readCheckpoint(dir)->empty()) << "no file is no claim";
  ASSERT_TRUE(dra::writeCheckpoint(dir, sample()).ok());
  jcr::Result<dra::Prepared> back = dra::readCheckpoint(dir);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing the two encodings checks every field of both claims at once. This relies on equal
  // contents always encoding to the same text.
  EXPECT_EQ(dra::encodeCheckpoint(*back), dra::encodeCheckpoint(sample()));
  EXPECT_EQ(back->at("0f3c").devices.at(0).stableId, "0000:3b:00.0-die1");
  EXPECT_EQ(back->at("0f3c").devices.at(1).requests, (std::vector<std::string>{"gpu", "other"}));
  struct stat st;
  ASSERT_EQ(stat((dir / dra::kCheckpointName).c_str(), &st), 0);
  // The mask keeps only the permission bits: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replaced whole: nothing else is left in the directory.
  ASSERT_TRUE(dra::writeCheckpoint(dir, {}).ok());
  EXPECT_TRUE(dra::readCheckpoint(dir)->empty());
  // After the second write the directory holds exactly one entry, the checkpoint, so replacing the
  // file leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(DraCheckpoint, DamagedFilesAreRefusedNamingTheFault) {
  // Each damaged text is derived from this good encoding, so it differs only by the fault its case
  // names.
  std::string good = dra::encodeCheckpoint(sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // If `from` is not in the text, find returns npos and replace throws std::out_of_range. Each
    // pattern must therefore match the encoder's exact spacing, e.g. "\"format\": 1" with one
    // space.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Errors are matched as prefixes. Claims are indexed from 0 in encoded order: "0f3c" sorts
  // before "77", so it is claim 0 and "77" is claim 1.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {good.substr(0, good.size() / 2), "it is not JSON"},
      {"[]", "it has no \"format\": 1"},
      {replaced("\"format\": 1", "\"format\": 2"), "it has no \"format\": 1"},
      {R"({"format": 1})", "it has no \"claims\" list"},
      {replaced("\"uid\": \"77\"", "\"uid\": 77"), "claim 1 lacks uid"},
      {replaced("\"die\": true", "\"die\": \"yes\""), "claim 0 (0f3c) has a device without all"},
      {replaced("\"other\"", "3"), "claim 0 (0f3c) has a request name that is no text"},
      {replaced("\"uid\": \"77\"", "\"uid\": \"0f3c\""), "claim 1 repeats the UID 0f3c"},
  };
  for (const Case& c : cases) {
    jcr::Result<dra::Prepared> p = dra::decodeCheckpoint(c.text);
    // ASSERT ends the loop at the first text that decodes, printing the message it was expected to
    // give.
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
  }
  char tmpl[] = "/tmp/jcr-dra-cp-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // A lone "{" is cut-off JSON. readCheckpoint must put the file's path and the advice to move it
  // away into the decode error.
  std::ofstream(dir / dra::kCheckpointName) << "{";
  jcr::Result<dra::Prepared> read = dra::readCheckpoint(dir);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find((dir / dra::kCheckpointName).string() + " is damaged"),
            std::string::npos)
      << read.error().message();
  EXPECT_NE(read.error().message().find("move it away"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
