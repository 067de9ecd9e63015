// Small helpers the end-to-end tests share: waiting for a condition, reading a file whole.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace lumavex::test {

// Polls `condition` every 20 ms until it holds or `limit` passes; the last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The file's bytes, or "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace lumavex::test
