// The program's name and version: in the PID line of every message it packs
// and the revision of every packet it makes, in the banner and in the log's
// day headers.
#pragma once

#include <cstdint>

constexpr const char* TOTE_NAME = "Tote";

// The version alone, as -V shows it (a macro, so that the text below is
// built from it).
#define TOTE_VERSION_DIGITS "1.10"
constexpr const char* TOTE_VERSION_NUMBER = TOTE_VERSION_DIGITS;

// The version as every other text shows it: major.minor, then the platform.
constexpr const char* TOTE_VERSION = TOTE_VERSION_DIGITS " [Linux]";

// The same version as numbers, for the packet header's revision fields.
constexpr uint8_t TOTE_VERSION_MAJOR = 1;
constexpr uint8_t TOTE_VERSION_MINOR = 10;

// True when text begins with "major.minor" followed by a blank or its end.
constexpr bool version_text_is(const char* text, unsigned major, unsigned minor) {
    unsigned number[2] = {0, 0};
    for (int part = 0; part < 2; ++part) {
        if (*text < '0' || *text > '9') return false;
        for (; *text >= '0' && *text <= '9'; ++text)
            number[part] = number[part] * 10 + unsigned(*text - '0');
        if (part == 0 && *text++ != '.') return false;
    }
    return (*text == ' ' || *text == '\0') && number[0] == major && number[1] == minor;
}
static_assert(version_text_is(TOTE_VERSION, TOTE_VERSION_MAJOR, TOTE_VERSION_MINOR),
              "the version text and the version numbers differ");
