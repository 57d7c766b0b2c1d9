#ifndef BRIVANE_RPC_HTTP_HTTP_REQUEST_H
#define BRIVANE_RPC_HTTP_HTTP_REQUEST_H

// Reading the header block of one HTTP request: its lines are separated by CR LF only (a lone
// LF does not end a line), the last line ends at the block's end, and header names are matched
// in exactly two spellings (as written in the standard and all lower case), never case-blind.

#include <string>
#include <string_view>

namespace brivane::rpc {

// Whether the first line named "Content-Type:" or "content-type:" carries "application/json"
// (letter case ignored), after trimming white space and dropping everything from the first ";".
// No such line, an empty value or any other value is false; later lines are not looked at.
bool HasJsonContentType(std::string_view header_block);

// The value of the first line named "Content-Length:" or "content-length:", read as a decimal
// int the way std::stoi reads it (leading white space and a sign allowed, trailing text
// ignored). -1 when there is no such line or its value does not convert or fit an int.
int DeclaredContentLength(std::string_view header_block);

// The bytes of the Basic credentials of the first "Authorization:" or "authorization:" line,
// base64-decoded; everything from the first "=" on is ignored. Empty when there is no such
// line, the scheme after the line's first space is not exactly "Basic ", or the text holds a
// character outside the base64 alphabet and white space. The caller wipes the result.
std::string ExtractBasicCredentials(std::string_view header_block);

// Byte-for-byte equality whose running time depends on the lengths only, never on where the
// texts differ, so a client cannot guess a password one byte at a time.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_HTTP_HTTP_REQUEST_H
