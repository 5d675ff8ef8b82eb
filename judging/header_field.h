#pragma once

#include <string>

namespace judging {

// One request header as a judge saw it: received by our own judge, or reported back by a
// public one. Names compare without regard to case wherever they are judged.
struct HeaderField {
    std::string name;   // as sent
    std::string value;  // without surrounding blanks
};

}  // namespace judging
