#pragma once
// Settings of the environment that are this process's alone. The programs it starts
// (the desktop's opener and what that opens) get the environment without them.
#include <string>
#include <vector>

namespace vocalet {

// Sets `name` for this process, unless the user has set it already (then the user's
// value stays, for this process and its children). Call it before any thread starts:
// changing the environment races every thread that reads it.
void setForThisProcessOnly(const char* name, const char* value);

// This process's environment as a program it starts is to get it ("NAME=value" each).
std::vector<std::string> childEnvironment();

}  // namespace vocalet
