#pragma once
#include <stdexcept>
#include <string>

namespace vocalet {

// The error type of an operation that fails: what() is the user-facing sentence.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vocalet
