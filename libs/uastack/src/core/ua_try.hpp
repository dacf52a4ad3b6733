#pragma once

// Returns the status of `expr` from the enclosing function when it is bad; the decoders chain
// their steps with it.
#define UA_TRY(expr)                                         \
    do {                                                     \
        if (auto ua_status_ = (expr); ua_status_.is_bad()) { \
            return ua_status_;                               \
        }                                                    \
    } while (false)
