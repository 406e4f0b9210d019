#pragma once
// One of the user's word replacements: the form the recogniser hears and the form
// written in its place.
#include <string>

namespace vocalet {

struct CustomWord {
    std::string key;    // heard form
    std::string value;  // written form

    bool operator==(const CustomWord&) const = default;
};

}  // namespace vocalet
