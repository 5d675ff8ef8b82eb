/*
 * Maps a level to a fixed word; CHECK_LEVEL_UNKNOWN and numbers outside the enumeration share the
 * default.
 */
#include "verify/check_verdict.h"

const char* CheckLevelName(int level) {
    switch (level) {
        case CHECK_LEVEL_TRANSPARENT:
            return "transparent";
        case CHECK_LEVEL_ANONYMOUS:
            return "anonymous";
        case CHECK_LEVEL_ELITE:
            return "elite";
        default:
            return "unknown";
    }
}
