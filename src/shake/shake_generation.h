#pragma once
// The shake generation counter: counts the shakes the listener accepted. The
// listener's callback increments it once per accepted shake; every on-shake
// sequence holds the same counter and reads it at its end to learn whether a
// newer shake came meanwhile. Starts at 0, so the first shake is generation 1.
#include <atomic>
#include <cstdint>
#include <memory>

namespace nimbrel {

using ShakeGeneration = std::atomic<std::uint64_t>;

inline std::shared_ptr<ShakeGeneration> make_shake_generation() { return std::make_shared<ShakeGeneration>(0); }

}  // namespace nimbrel
