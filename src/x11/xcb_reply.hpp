#pragma once

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace orvel::x11 {

// xcb hands out replies and errors allocated with malloc; they are owned
// from the moment they arrive.
template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;
using ErrorPtr = ReplyPtr<xcb_generic_error_t>;

}  // namespace orvel::x11
