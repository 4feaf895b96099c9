#include "service/client_requirement.h"

#include <exception>
#include <optional>

#include "model/client_error.h"
#include "platform/codesign/code.h"

namespace ClientRequirement {

std::string read(const std::filesystem::path& path) {
    using namespace platform::codesign;
    std::optional<Code> code;
    // Every failure of a step is that step's message; the error of the layers below (a read
    // error, say) is its cause, for whoever runs it to read.
    try {
        code.emplace(Code::atPath(path));
    } catch (const std::exception&) {
        throwWithCause("无法读取客户端签名");
    }
    std::optional<SigningInfo> info;
    try {
        info = verifySignature(*code);
    } catch (const std::exception&) {
        throwWithCause("客户端签名校验失败");
    }
    std::optional<Requirement> designated;
    try {
        designated = Requirement::designated(*info);
    } catch (const std::exception&) {
        throwWithCause("客户端缺少签名校验规则");
    }
    std::string text;
    try {
        text = designated->text();
    } catch (const std::exception&) {
        throwWithCause("无法读取签名校验规则");
    }
    if (text.empty()) throw ClientError("无法读取签名校验规则");
    return text;
}

}  // namespace ClientRequirement
