// Operating-system specifics, kept here so that another platform is a new source file.
#pragma once

#include <string>
#include <string_view>

namespace quessel::platform {

// Drops the trailing tab, LF, FF, CR and space characters that system messages end with (not a
// vertical tab). Shared by every platform.
std::string_view trim_message_end(std::string_view message) noexcept;

// The system's message for an error code, trailing tab, LF, FF, CR and space removed.
std::string os_error_message(int code);

// Text of a getaddrinfo failure. On Linux: gai_strerror's text with the EAI code, or for
// EAI_SYSTEM the errno's message and code.
struct ResolverError {
    int code;
    std::string message;
};
ResolverError resolver_error(int gai_code, int saved_errno);

// Starts the socket layer once per process. Linux needs nothing; false when it cannot start.
bool start_socket_layer() noexcept;

// Text of a failure to start a thread.
std::string thread_error_message(int code);

}  // namespace quessel::platform
