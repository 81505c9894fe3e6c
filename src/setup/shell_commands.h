#pragma once
// Bodies of the shell's own commands. The command table reads their
// arguments and applies their guards; these run on the event-loop thread.
#include <string>
#include <string_view>

#include "core/app.h"

namespace nimbrel {

// {"version": "2.0.0", "os": "<os name> <architecture>"}
Answer app_info(App& app);
// Hides "settings" when it exists.
void hide_settings(App& app);
// Brings up the settings window (the welcome window while signed out), then
// sends "report-reply" with the text to the window labelled settings.
void report_reply(App& app, const std::string& text);
// From the notice: closes it; from settings: nothing.
void notice_close(App& app, std::string_view caller);
// The stored update, or null.
Answer update_status();
// Opens the download page; from the notice, then closes it.
void update_download(App& app, std::string_view caller);

}  // namespace nimbrel
