#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/xserver.hpp"
#include "util/error.hpp"

namespace orvel::testing {

// A private Xorg with the dummy video driver, for tests that need several
// RandR outputs. It runs on a display number it picks itself, from a config
// file written to a temporary directory (the system's own config and VTs are
// left alone), and is killed when this object goes, its socket file with it.
// Xorg needs root here; everything else is what Xvfb offers.
//
// The driver offers the outputs "DUMMY0" to "DUMMY15". At start only DUMMY0
// is lit, at 2048x1536+0+0, and it is the primary output; the others are
// disconnected until add_monitor gives them a mode. xrandr sizes the screen
// to the bounding box of the lit outputs after every change.
//
// Positions cannot be negative: RandR places outputs relative to the screen's
// top-left corner. xrandr, given a negative --pos, shifts the whole layout so
// that its leftmost and topmost edges land on 0, and the server answers a
// SetCrtcConfig with a negative x or y with status Failed. So positions here
// are unsigned, and layouts with monitors left of the origin are covered by
// tests of the compositor instead.
class XorgDummy {
public:
    // Fails with the server's log when Xorg does not come up.
    static Result<std::unique_ptr<XorgDummy>> start();
    ~XorgDummy();
    XorgDummy(const XorgDummy&) = delete;
    XorgDummy& operator=(const XorgDummy&) = delete;

    // ":N", ready for DISPLAY.
    const std::string& display() const { return display_; }

    // Lights `output` with a width x height mode at (x, y); the output
    // becomes connected and keeps its primary state. Works on a lit output
    // too, moving or resizing it.
    Status add_monitor(const std::string& output, std::uint16_t width, std::uint16_t height, std::uint16_t x,
                       std::uint16_t y);
    // Lights `output` as add_monitor does but asks nothing afterwards, so the
    // server goes on reporting the output as it was at the last probe
    // (disconnected, when it was off), as some drivers do after a hot-plug.
    Status light_without_probe(const std::string& output, std::uint16_t width, std::uint16_t height, std::uint16_t x,
                               std::uint16_t y);
    // Switches `output` off: it stays connected but loses its CRTC.
    Status remove_monitor(const std::string& output);

    // A lit output of a layout.
    struct Output {
        std::string name;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        std::uint16_t x = 0;
        std::uint16_t y = 0;
    };
    // Lights `outputs` and switches DUMMY0 off, the layout most tests start
    // from (DUMMY0 is lit at start and not part of it).
    Status use_layout(const std::vector<Output>& outputs);
    Status set_primary(const std::string& output);
    // Leaves the screen without a primary output.
    Status clear_primary();

    // Runs xrandr against this server; its standard output, or an error
    // carrying its standard error.
    Result<std::string> xrandr(const std::vector<std::string>& arguments);

private:
    XorgDummy() = default;
    Status launch();
    Result<std::string> ensure_mode(const std::string& output, std::uint16_t width, std::uint16_t height);
    Status poll_outputs();
    void remove_leftover_files();

    TempDir directory_;
    ChildProcess process_;
    int display_number_ = -1;
    std::string display_;
    std::string xrandr_path_;
    // Modes already created on the server, and the outputs they were added to:
    // RandR refuses to create a mode twice.
    std::set<std::string> modes_;
    std::set<std::pair<std::string, std::string>> output_modes_;
};

}  // namespace orvel::testing
