#include "protoc_decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace qo::testing {
namespace {

// A file that the account running qo can read, removed with its object.
class InputFile {
 public:
  explicit InputFile(const std::string& content) {
    char name[] = "/tmp/qo-input-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
    ::chmod(path_.c_str(), 0644);
  }
  ~InputFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string ProtocDecode(const std::string& message, const std::string& base64_bytes) {
  InputFile input(base64_bytes);
  QoResult r = RunArgv(
      {"/bin/sh", "-c",
       "base64 -d < \"$0\" | protoc --decode=\"$1\" --descriptor_set_in=\"$2\"",
       input.path(), message, QO_SCHEMA},
      {});
  if (r.code != 0) {
    throw std::runtime_error("protoc --decode=" + message + ": " + r.err);
  }
  return r.out;
}

std::vector<std::string> KeysInOrder(const std::string& json, const std::string& where) {
  InputFile input(json);
  QoResult r = RunArgv(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "doc = json.load(open(sys.argv[1]), object_pairs_hook=list)\n"
       "def at(d, path):\n"
       "    for key in path:\n"
       "        d = dict(d)[key] if isinstance(key, str) else d[key]\n"
       "    return d\n"
       "path = json.loads(sys.argv[2] or '[]')\n"
       "for k, _ in at(doc, path): print(k)\n",
       input.path(), where},
      {});
  if (r.code != 0) throw std::runtime_error("python3 reading JSON: " + r.err);
  std::vector<std::string> keys;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    keys.push_back(r.out.substr(start, end - start));
  }
  return keys;
}

QoResult RunQoDevelopWithInput(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& input) {
  InputFile file(input);
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"",
                                   file.path(), QoDevelopBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(AsQoUser(argv), env);
}

}  // namespace qo::testing
