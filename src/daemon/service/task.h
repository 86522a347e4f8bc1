// The daemon of a Windows user as a Task Scheduler task that runs the
// supervisor at sign-in, the task that starts every user's daemon, and the
// schtasks steps the installer uses. Every step runs schtasks through the
// given runner; the texts work on any host.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "daemon/service/manager.h"
#include "platform/exec.h"

namespace qo::service {

inline constexpr std::string_view kTaskNamespace =
    "http://schemas.microsoft.com/windows/2004/02/mit/task";
inline constexpr std::string_view kTaskFile = "daemon-task.xml";

// "Quellora-" and the user's SID.
std::string TaskName(std::string_view sid);

// The task definition of one user: started at that user's sign-in, running
// the program with "daemon supervise".
std::string TaskXML(const Spec& spec);
// The task for every user who signs in, running the program with "daemon
// supervise --logon-task".
std::string AllUsersTaskXML(std::string_view program);

// The bytes schtasks reads: a little-endian byte-order mark and the text in
// UTF-16LE (bad UTF-8 as U+FFFD), no terminating zero.
std::string Utf16File(std::string_view text);

// The user's task: the definition in DataDir\daemon-task.xml, registered by
// schtasks /Create, ended and deleted on Disable, run on Start.
std::unique_ptr<Manager> TaskScheduler(const Spec& spec,
                                       std::shared_ptr<platform::Runner> runner);

// Registers a task from its text through a temporary qo-task-*.xml file in
// the folder, removed again whatever happens.
Status RegisterTask(const Context& ctx, platform::Runner& runner,
                    std::string_view folder, std::string_view name,
                    std::string_view xml);
Status DeleteTask(const Context& ctx, platform::Runner& runner,
                  std::string_view name);

// The per-user task names in the output of schtasks /Query /FO CSV /NH, in
// order, each once.
std::vector<std::string> UserTaskNames(std::string_view output);

}  // namespace qo::service
