#include "daemon/service/host.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace qo::service {
namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") QO_TRY(MakeDirs(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  return Ok();
}

Status CheckServiceFolder(const frame::System& sys, std::string_view program) {
  auto writers_of =
      sys.untrusted_writers ? sys.untrusted_writers : fsutil::UntrustedWriters;
  QO_ASSIGN_OR_RETURN(std::vector<fsutil::Writer> writers, writers_of(program));
  if (writers.empty()) return Ok();
  std::vector<std::string> named;
  for (const fsutil::Writer& w : writers) {
    named.push_back(w.account + " (" + w.path + ")");
  }
  std::string who = "the machine daemon";
  std::string advice = "install qo where only root can change it";
  if (sys.goos == "windows") {
    who = "the machine service";
    advice = "install qo under C:\\Program Files, or with the MSI";
  } else if (sys.goos == "darwin") {
    advice = "install qo with the Quellora installer";
  }
  return Fail(Errorf("{} would run {}, which these accounts can change: {}: {}",
                     who, program, Join(named, ", "), advice)
                  .WithPayload(UnsafeFolder{std::string(program),
                                            std::move(writers), sys.goos}));
}

std::vector<std::string> UnsafeFolder::SIDs() const {
  std::vector<std::string> sids;
  for (const fsutil::Writer& w : writers) sids.push_back(w.sid);
  return sids;
}

}  // namespace qo::service
