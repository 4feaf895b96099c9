#pragma once

#include <filesystem>
#include <string>

// The producer side of the installed requirement file.
namespace ClientRequirement {

// The text of the designated requirement of the validly signed code at `path` (an executable
// or a bundle): what the installed requirement file must hold for that client to be trusted.
// Throws ClientError: "无法读取客户端签名" when the path names no code, "客户端签名校验失败"
// when its signature is missing or invalid, "客户端缺少签名校验规则" and "无法读取签名校验规则"
// when no requirement or no text for it can be made.
std::string read(const std::filesystem::path& path);

}  // namespace ClientRequirement
