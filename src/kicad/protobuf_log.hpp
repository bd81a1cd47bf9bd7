// Protocol Buffers' own diagnostics (a malformed reply makes it write a line per bad field to
// standard error) go to the project's log instead, at most one line per KiCad reply.
#pragma once

namespace vorn::kicad_ipc {

// Routes the library's messages to the log; idempotent.
void install_protobuf_log_handler();

// Marks the start of decoding a new reply: the next library message is logged again. The KiCad
// client runs one request at a time, so everything decoded until the next reply belongs to this one.
void protobuf_log_new_reply();

}  // namespace vorn::kicad_ipc
