// Random texts for the tests that feed a parser what a broken file may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Texts drawn from an alphabet, the same sequence for the same seed. Each text
// lies in a heap block of exactly its size, so that the sanitizer build shows
// any read past its end.
class RandomTexts {
  public:
    RandomTexts(const char* alphabet, uint32_t seed) : alphabet_(alphabet), state_(seed) {}

    // A text of 0 to max_length characters.
    std::unique_ptr<char[]> next(size_t max_length) {
        size_t length = draw() % (max_length + 1);
        std::unique_ptr<char[]> text(new char[length + 1]);
        for (size_t i = 0; i < length; i++)
            text[i] = alphabet_[draw() % alphabet_.size()];
        text[length] = '\0';
        return text;
    }

  private:
    uint32_t draw() {
        state_ = state_ * 1103515245u + 12345u;
        return state_ >> 8;
    }

    std::string alphabet_;
    uint32_t state_;
};
