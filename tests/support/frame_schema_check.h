#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvin::testing_support {

// What is wrong with each frame body that breaks docs/protocol.schema.json, the schema
// extensions generate their types from; empty when every body passes. The bodies go to one
// Python validator (tests/support/frame_schema.py) that this process starts at its first call
// and stops when it exits.
std::vector<std::string> schema_problems(const std::vector<std::string_view>& bodies);

// The bodies of the whole frames at the start of `stream`, as the bridge writes them while
// serving; none for text, such as --version's line.
std::vector<std::string_view> frames_written(std::string_view stream);

}  // namespace quorvin::testing_support
