// The built jentor-dra-driver as the kubelet meets it: stale sockets of its own names replaced,
// registration, an empty Prepare answered at once, SIGTERM removing both sockets with exit 0; and
// the command line's exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/version.hpp"
#include "tests/support/dra_kubelet.hpp"
#include "tests/support/plugin_kubelet.hpp"

namespace {

namespace fs = std::filesystem;
using fakekubelet::eventually;
using fakekubelet::slurp;

// A socket file with no one listening, as a killed driver leaves it.
void staleSocket(const fs::path& path) {
  // Binding creates the socket file. Closing without listen or unlink leaves a path where connects
  // are refused, which the driver must replace.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates silently at sun_path's size; the mkdtemp paths used here are short enough
  // to fit.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Runs the built driver as a child process in its own temporary directory. The destructor stops
// the child before removing the directory, so a failed assertion leaves neither behind.
class Program {
 public:
  Program() {
    char tmpl[] = "/tmp/jcr-dra-drv-XXXXXX";
    dir = mkdtemp(tmpl);
    // Both socket directories exist before start so that stale sockets can be bound in them first.
    fs::create_directories(dir / "registry");
    fs::create_directories(dir / "plugins/jentor.com");
  }
  ~Program() {
    stop();
    fs::remove_all(dir);
  }
  // Runs the driver with the test's directories, NODE_NAME=node-a and the extra arguments.
  void start(const std::vector<std::string>& extra = {}) {
    // JCR_BINARY_DIR is a macro naming the build directory that holds the driver binary.
    std::vector<std::string> args{std::string(JCR_BINARY_DIR) + "/jentor-dra-driver",
                                  "--registry-dir",
                                  (dir / "registry").string(),
                                  "--plugins-dir",
                                  (dir / "plugins").string(),
                                  "--cdi-dir",
                                  (dir / "cdi").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive execv. data() gives the non-const
    // char* that execv takes.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_CLOEXEC closes the original descriptor at exec. The dup2 copies on stdout and stderr do
    // not carry the flag, so they stay open in the driver.
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      setenv("NODE_NAME", "node-a", 1);
      execv(argv[0], argv.data());
      // _exit(99) runs only when execv fails, so the child skips the test process's exit handlers.
      // 99 matches no expected status.
      _exit(99);
    }
    // The parent closes its own copy; only the child keeps writing to the file.
    close(out);
  }
  // SIGTERM (or none: wait for its own end); the exit status, -1 when it did not exit in time.
  int stop(bool term = true) {
    // Returns -1 when the driver was never started or has already been reaped, so the destructor
    // after an explicit stop does nothing.
    if (pid_ <= 0) return -1;
    if (term) kill(pid_, SIGTERM);
    int status = 0;
    // WNOHANG makes each poll return at once, and eventually repeats it.
    bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      // A child that did not end is killed and reaped blocking, so no process outlives the test;
      // the result is then -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // && binds tighter than ?:. Only a normal exit yields its code; death by a signal yields -1.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() { return slurp(dir / "out"); }
  fs::path registration() { return dir / "registry/jentor.com-reg.sock"; }
  fs::path service() { return dir / "plugins/jentor.com/dra.sock"; }

  fs::path dir;

 private:
  pid_t pid_ = -1;
};

TEST(DraDriver, ReplacesStaleSocketsRegistersAndStopsCleanly) {
  Program p;
  staleSocket(p.registration());
  staleSocket(p.service());
  p.start();
  // The kubelet finds the socket (its watcher sees a new one, as the stale one was replaced).
  drakubelet::Registration reg;
  ASSERT_TRUE(eventually([&] {
    reg = drakubelet::registerPlugin(p.registration(), "jentor.com");
    // Registration is retried until the driver has replaced the stale sockets and is listening.
    return reg.error.empty();
  })) << reg.error
      << "\n"
      << p.output();
  EXPECT_EQ(reg.info.endpoint(), p.service().string());
  EXPECT_EQ(reg.service, "v1.DRAPlugin");
  // The same endpoint must answer both gRPC versions.
  for (const char* version : {"v1.DRAPlugin", "v1beta1.DRAPlugin"}) {
    drakubelet::Client kubelet(reg.info.endpoint(), version);
    drakubelet::Answer empty = kubelet.prepare({});
    EXPECT_EQ(empty.callError, "") << version;
    EXPECT_TRUE(empty.claims.empty());
    // Unpreparing a claim that was never prepared is no error.
    drakubelet::Answer un = kubelet.unprepare({{"ns", "never-prepared", "x"}});
    EXPECT_EQ(un.callError, "") << version;
    EXPECT_EQ(un.claims["never-prepared"].error, "");
  }
  EXPECT_EQ(p.stop(), 0) << p.output();
  EXPECT_FALSE(fs::exists(p.registration()));
  EXPECT_FALSE(fs::exists(p.service()));
  std::string out = p.output();
  EXPECT_NE(out.find("registered with the kubelet as jentor.com"), std::string::npos) << out;
  EXPECT_NE(out.find("received SIGTERM, stopping"), std::string::npos) << out;
}

TEST(DraDriver, LeavesAFileThatIsNotItsSocketAndSaysSo) {
  Program p;
  std::ofstream(p.registration()) << "not ours";
  p.start();
  // No signal is sent: the driver must end by itself with status 1 when it finds a regular file
  // where its socket belongs.
  EXPECT_EQ(p.stop(false), 1);
  EXPECT_NE(p.output().find(p.registration().string() +
                            " is a regular file, not a socket: the driver does not remove it"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(slurp(p.registration()), "not ours");
  // The service socket is gone after this failed start.
  EXPECT_FALSE(fs::exists(p.service())) << "the DRA service went again";
}

TEST(DraDriver, ADamagedCheckpointStopsTheStartNamingIt) {
  Program p;
  // The driver reads its checkpoint from the plugins directory under the driver name.
  std::ofstream(p.dir / "plugins/jentor.com/checkpoint.json") << "{";
  p.start();
  EXPECT_EQ(p.stop(false), 1);
  EXPECT_NE(p.output().find("checkpoint.json is damaged"), std::string::npos) << p.output();
  // Without a registration socket, the kubelet never sees a driver that refused its checkpoint.
  EXPECT_FALSE(fs::exists(p.registration()));
}

TEST(DraDriver, CommandLineExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // its beginning
  } cases[] = {
      {{"--version"}, 0, std::string("jentor-dra-driver ") + jcr::kVersion + "\n"},
      {{"--help"}, 0, "Usage: jentor-dra-driver --node-name NODE [options]\n"},
      {{"--granularity", "both"}, 2, "jentor-dra-driver: option --granularity: \"both\""},
      {{"--node-name", ""}, 2, "jentor-dra-driver: option --node-name is required"},
      {{"--bogus"}, 2, "jentor-dra-driver: unknown option \"--bogus\""},
  };
  // Every run gets NODE_NAME=node-a. An empty --node-name still exits 2 as missing, so an empty
  // flag does not fall back to the environment.
  for (const Case& c : cases) {
    // Labels a failure with the output its case expected.
    SCOPED_TRACE(c.output);
    Program p;
    p.start(c.args);
    EXPECT_EQ(p.stop(false), c.status);
    EXPECT_TRUE(p.output().starts_with(c.output)) << p.output();
  }
}

}  // namespace
