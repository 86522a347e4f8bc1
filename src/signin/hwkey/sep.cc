#include "signin/hwkey/sep.h"

namespace qo::hwkey::sep {

Error NoEnclave() { return Unavailable("a Secure Enclave exists only on a Mac"); }

}  // namespace qo::hwkey::sep
