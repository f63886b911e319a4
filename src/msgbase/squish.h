// The Squish back-end: a .SQD data file of frames with a .SQI index. Used
// only by the message base interface, through SQUISH_BACKEND.
#pragma once

#include <cstdint>

struct MbBackend;

// The table of the Squish format.
extern const MbBackend SQUISH_BACKEND;
