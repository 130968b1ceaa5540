#pragma once
// Placeholder until the DS main thread exists.
namespace lumenfeed {
struct MainLoop {};
}  // namespace lumenfeed
