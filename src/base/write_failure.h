#pragma once
// Why a write did not reach the disk, kept for the user as well as the log: a full
// disk is told apart from other failures by the errno behind it.
#include <exception>
#include <string>

#include "base/error.h"

namespace vocalet {

// An Error that knows the errno behind it (ENOSPC for a full disk).
class SystemError : public Error {
public:
    SystemError(const std::string& what, int code) : Error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_ = 0;
};

// A write that did not reach the disk: its errno (0 when unknown) and its text.
struct WriteFailure {
    int error = 0;
    std::string reason;
    bool operator==(const WriteFailure&) const = default;
};

inline WriteFailure writeFailureOf(const std::exception& e) {
    const auto* system = dynamic_cast<const SystemError*>(&e);
    return WriteFailure{system ? system->code() : 0, e.what()};
}

}  // namespace vocalet
