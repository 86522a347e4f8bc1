// The inputs of an environment resolution, built in one place so that every
// resolution of one identity (the engine, service accounts, status, version
// checks) names the same server.
#pragma once

#include <string_view>

#include "frame/config.h"
#include "frame/env.h"
#include "frame/system.h"

namespace qo::frame {

struct Invocation;

// User from USER; in a development build also URL and CAFile from the
// settings server.url and server.ca_file.
env::Settings ResolverSettings(const System& sys,
                               const config::Config& settings);
// The same over the identity's settings file; a file that does not load
// gives no server settings (the commands that load it report why).
env::Settings ResolverSettings(const System& sys,
                               std::string_view config_file);
// The same for the invocation's identity.
env::Settings ResolverSettings(const Invocation& inv);

}  // namespace qo::frame
