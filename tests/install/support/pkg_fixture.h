// A temporary root with a hand-made seam for the package actions: a
// recording runner, a recording host, and the pkg.log lines parsed back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "daemon/support/fake_runner.h"
#include "frame/invocation.h"
#include "frame/system.h"
#include "install/pkg.h"

namespace qo::install {

namespace fs = std::filesystem;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteAll(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One pkg.log line: time, level, message, fields.
struct LogLine {
  std::string time, level, message;
  Json fields;
};

inline std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) break;
      parts.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    // An entry without fields ends after its message.
    if (parts.size() == 2) {
      parts.push_back(line.substr(pos));
      pos = line.size();
    }
    EXPECT_EQ(parts.size(), 3u) << line;
    if (parts.size() != 3) continue;
    Json fields = pos == line.size() ? Json::object()
                                     : Json::parse(line.substr(pos), nullptr, false);
    EXPECT_TRUE(fields.is_object()) << line;
    lines.push_back({parts[0], parts[1], parts[2], fields});
  }
  return lines;
}

class PkgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-pkg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    state_ = dir_ + "/state";
    ::umask(022);
    fs::create_directories(root_);
    vars_ = {{"QO_STATE_DIR", state_}};
    sys_.out = out_;
    sys_.err = err_;
    sys_.goos = "linux";
    sys_.root = root_;
    sys_.admin = true;
    sys_.uid = 0;
    sys_.getenv = [this](std::string_view name) -> std::string {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? "" : it->second;
    };
    sys_.home = [this]() -> Result<std::string> { return dir_ + "/roothome"; };
    sys_.executable = [this]() -> Result<std::string> { return exe_; };
    sys_.runner = runner_;
    sys_.untrusted_writers =
        [](std::string_view) -> Result<std::vector<fsutil::Writer>> {
      return std::vector<fsutil::Writer>{};
    };
    host_.prepare_dirs = [this](const scope::Paths&) {
      host_calls_.push_back("prepare_dirs");
      return Ok();
    };
    host_.wait_daemon = [this](const Context&, const scope::Paths&) -> Result<int> {
      host_calls_.push_back("wait_daemon");
      if (wait_error_) return Fail(Error::New(*wait_error_));
      return answering_pid_;
    };
    host_.stop_other_daemon = [this](const Context&, const scope::Paths&,
                                     int unit_pid) -> Result<int> {
      host_calls_.push_back("stop_other_daemon " + std::to_string(unit_pid));
      return stopped_pid_;
    };
    host_.unit_pid = [this](const Context&, std::string_view unit) -> Result<int> {
      host_calls_.push_back("unit_pid " + std::string(unit));
      return unit_pid_;
    };
    host_.log_file = [this](const scope::Paths&) -> Result<LogFile> {
      return LogFile{log_, [] {}};
    };
    host_.file_owner = [](std::string_view path) -> Result<int> {
      struct stat st;
      if (::lstat(std::string(path).c_str(), &st) != 0) return Failf("no owner");
      return static_cast<int>(st.st_uid);
    };
    host_.file_group = [](std::string_view path) -> Result<int> {
      struct stat st;
      if (::lstat(std::string(path).c_str(), &st) != 0) return Failf("no group");
      return static_cast<int>(st.st_gid);
    };
    host_.user_gid = [this](int uid) -> Result<int> {
      auto it = gids_.find(uid);
      if (it == gids_.end()) return Failf("user: unknown userid {}", uid);
      return it->second;
    };
    host_.stop_under = [this](const Context&, std::string_view folder)
        -> Result<std::vector<int>> {
      host_calls_.push_back("stop_under " + std::string(folder));
      return std::vector<int>{};
    };
    host_.run_as_user = [this](const Context&, int uid, int gid,
                               const std::vector<std::string>& env,
                               std::string_view tool,
                               const std::vector<std::string>& args) -> Status {
      std::string line = std::to_string(uid) + ":" + std::to_string(gid);
      for (const std::string& e : env) line += " [" + e + "]";
      line += " " + std::string(tool);
      for (const std::string& a : args) line += " " + a;
      user_calls_.push_back(line);
      return Ok();
    };
    Refresh();
    inv_.sys = &sys_;
    inv_.ctx = Context::Background();
    inv_.level = logging::Level::kDebug;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts the host into the seam; call after changing host_.
  void Refresh() { sys_.pkg = std::make_shared<const PkgHost>(host_); }

  std::vector<LogLine> Log() const { return ParseLog(log_->str()); }
  bool Logged(std::string_view level, std::string_view message) const {
    for (const LogLine& l : Log()) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  const LogLine* Find(std::string_view message) const {
    static thread_local std::vector<LogLine> kept;
    kept = Log();
    for (const LogLine& l : kept) {
      if (l.message == message) return &l;
    }
    return nullptr;
  }

  std::string dir_, root_, state_, exe_;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> log_ = std::make_shared<StringWriter>();
  std::shared_ptr<testing::FakeRunner> runner_ =
      std::make_shared<testing::FakeRunner>();
  frame::System sys_;
  frame::Invocation inv_;
  PkgHost host_;
  std::vector<std::string> host_calls_;
  std::vector<std::string> user_calls_;
  std::map<int, int> gids_;
  int answering_pid_ = 5678;
  int unit_pid_ = 5678;
  int stopped_pid_ = 0;
  std::optional<std::string> wait_error_;
};

}  // namespace qo::install
