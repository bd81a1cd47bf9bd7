// Every interval, time-out and limit of the agent, with the shipped defaults. Tests build a
// scaled-down copy so the real code runs fast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::core {

using namespace std::chrono_literals;

struct Timings {
    // Reply path.
    std::chrono::milliseconds text_send_limit = 10s;
    std::chrono::milliseconds binary_send_limit = 120s;  // a peer that stops reading ends the link

    // Add each room's values below, in its own section.

    // Server link.
    std::chrono::milliseconds connect_limit = 15s;         // name resolution to WebSocket handshake
    std::chrono::milliseconds idle_wait = 30s;             // silence before a keepalive ping
    std::chrono::milliseconds answer_wait = 10s;           // wait for any frame after that ping
    std::chrono::milliseconds stale_limit = 120s;          // no frame at all for this long ends the link
    std::chrono::milliseconds backoff_unit = 1s;           // one second of reconnect backoff
    std::uint64_t backoff_ceiling_units = 30;              // the backoff never exceeds 30 units
    std::chrono::milliseconds long_lived_threshold = 10s;  // an attempt that ran longer resets the backoff
    // A link that ends this soon after it came up counts as failed, whether its stream just ended or
    // the server closed it cleanly.
    std::chrono::milliseconds unclosed_end_window = 5s;
    std::chrono::milliseconds supervisor_tick = 30s;
    std::chrono::milliseconds close_frame_limit = 3s;      // user disconnect: close frame and the peer's close
    std::chrono::milliseconds status_probe_limit = 2s;     // each bridge /health probe of a status reply
    std::uint16_t kicad_bridge_port = 8772;
    std::uint16_t fusion_bridge_port = 8773;
    std::uint16_t browser_bridge_port = 8851;

    // Files.
    std::uint64_t pull_files_max_bytes = 256ull << 20;         // a whole-file pull reads no more than this
    std::uint64_t pull_files_request_bytes = 256ull << 20;     // nor one request across all its files
    std::uint64_t pull_files_warn_bytes = 10ull << 20;         // above this a whole-file pull only warns
    std::chrono::milliseconds watch_default_timeout = 60s;
    std::chrono::milliseconds watch_max_timeout = 600s;
    std::chrono::milliseconds watch_default_poll = 1s;
    std::chrono::milliseconds watch_min_poll = 100ms;

    // Shell commands.
    std::chrono::milliseconds shell_approval_wait = 60s;      // how long a command waits for the user
    std::chrono::milliseconds shell_approval_toast_throttle = 30s;
    std::uint64_t shell_default_timeout_secs = 120;            // run-time limit when the server gives none
    std::size_t shell_output_cap = 32u << 20;                  // bytes kept of each of stdout and stderr
    std::chrono::milliseconds shell_drain_grace = 250ms;       // output still read after the shell or the limit ends

    // KiCad IPC
    std::chrono::milliseconds kicad_request_timeout = 10s;  // each of a request's send and its reply

    // Application shell.
    std::chrono::milliseconds autostart_delay = 5s;         // "--autostart" waits this long before set-up
    std::chrono::milliseconds tray_status_interval = 2s;
    std::chrono::milliseconds kicad_bridge_start_delay = 1s;
    std::chrono::milliseconds fusion_bridge_start_delay = 2s;
    std::chrono::milliseconds browser_prefetch_delay = 5s;
    std::chrono::milliseconds ws_start_delay = 2s;           // auto-connect links after set-up
    std::chrono::milliseconds config_monitor_interval = 2s;
    // The quit waits for its clean-up (the bridges' stops) before the exit, this long at most.
    std::chrono::milliseconds quit_cleanup_limit = 5s;
    // Desktop.
    std::chrono::milliseconds desktop_tool_limit = 30s;  // each run of a tool whose output is read
    std::chrono::milliseconds caption_show_delay = 80ms;
    std::chrono::milliseconds caption_visible_wait = 2s;  // for the overlay's answer
    // Project watch.
    std::chrono::milliseconds project_watch_idle = 5s;    // the nap of a watch that is switched off
    std::chrono::milliseconds project_watch_second = 1s;  // one second of the configured poll and debounce
    // Updater.
    std::chrono::milliseconds update_first_check_delay = 20s;  // after set-up
    std::chrono::milliseconds update_check_interval = 4h;      // from the end of one check to the next
    std::chrono::milliseconds update_check_limit = 15s;        // the manifest request, connect to end of body
    std::chrono::milliseconds update_download_limit = 180s;    // the installer request, connect to end of body
    std::size_t update_manifest_max_bytes = 64u << 10;         // the manifest's body
    // The installer's body when the manifest announces no size (with a size, that size bounds it).
    std::uint64_t update_installer_max_bytes = 512ull << 20;
    // Local bridges.
    std::chrono::milliseconds bridge_health_limit = 2s;       // each /health request
    std::chrono::milliseconds bridge_start_poll = 500ms;      // pause before each health poll of a start
    std::uint32_t python_bridge_start_polls = 16;
    std::uint32_t browser_bridge_start_polls = 24;
    std::chrono::milliseconds browser_wrong_process_pause = 2s;  // after finding another program on its port
    std::chrono::milliseconds bridge_request_second = 1s;     // one second of a /command time-out
    // The bridge answer limit: the largest /health or /command body taken from a bridge.
    std::size_t bridge_answer_max_bytes = 256u << 20;
    std::chrono::milliseconds bridge_restart_pause = 500ms;   // between the stop and the start
    std::chrono::milliseconds bridge_stop_grace = 1s;         // after SIGTERM to a bridge's group, before SIGKILL
    std::chrono::milliseconds bridge_poller_first_wait = 10s;
    std::chrono::milliseconds bridge_poller_period = 15s;     // pause before each round of probes
};

// The process-wide values; tests replace them with scaled-down ones before starting any work.
const Timings& timings();
void set_timings(const Timings& t);

}  // namespace vorn::core
