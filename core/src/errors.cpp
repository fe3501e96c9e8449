#include "quesselcore/errors.hpp"

#include <format>

#include "quesselcore/platform.hpp"

namespace quessel {

namespace platform {

std::string_view trim_message_end(std::string_view message) noexcept {
    const auto last = message.find_last_not_of("\t\n\f\r ");
    return message.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

}  // namespace platform

IoError IoError::os(int code) {
    return {Kind::os, std::format("{} (os error {})", platform::os_error_message(code), code)};
}

IoError IoError::resolver(int code, const std::string& system_message) {
    // The resolver's text is a system message like any other: same trimming, same form.
    return {Kind::os,
            std::format("{} (os error {})", platform::trim_message_end(system_message), code)};
}

std::string describe(const QueryFailure& failure) {
    return std::visit(
        [](const auto& f) -> std::string {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, RegistryError>)
                return "RegistryError: " + f.message;
            else if constexpr (std::is_same_v<F, UnexpectedFailure>)
                return "UnexpectedFailure: " + f.message;
            else
                return "Cancelled";
        },
        failure);
}

}  // namespace quessel
