// Linux: messages come from the C library, and the socket layer needs no start-up.
#include <netdb.h>

#include <cstring>
#include <format>

#include "quesselcore/platform.hpp"

namespace quessel::platform {

std::string os_error_message(int code) {
    // GNU strerror_r: returns either our buffer or a static string; never fails, and gives
    // "Unknown error N" for a code the library does not know.
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(trim_message_end(text));
}

// A getaddrinfo failure reads like any other system error, "{message} (os error {code})":
// the message is gai_strerror's text and the code the EAI value itself (negative in glibc, so
// "Name or service not known (os error -2)"). EAI_SYSTEM means the real cause is in errno;
// then errno's message and code are used, as for any failed system call.
ResolverError resolver_error(int gai_code, int saved_errno) {
    if (gai_code == EAI_SYSTEM) return {saved_errno, os_error_message(saved_errno)};
    return {gai_code, std::string(trim_message_end(::gai_strerror(gai_code)))};
}

bool start_socket_layer() noexcept { return true; }

std::string thread_error_message(int code) {
    return std::format("{} (os error {})", os_error_message(code), code);
}

}  // namespace quessel::platform
