// The frame builder and the frame parser. Both are named in the Python module so that code
// can refer to them, but neither offers operations yet: the manager builds its own frames
// (manager.cpp) and nothing in the library reads frames.
#pragma once

namespace zolk::protocol {

struct FrameBuilder {};
struct FrameParser {};

}  // namespace zolk::protocol
