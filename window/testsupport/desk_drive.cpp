// The end-to-end driver plugged into the operator window of a test build: the variables
// and text boxes a command file may name.
#include <map>
#include <memory>
#include <string>

#include "deskdriver.hpp"
#include "stationdesk.hpp"

namespace zelvo::driver {

namespace {

const bool plugged = [] {
    desk::set_start_hook([](tk::Interp& tk, desk::App& app) -> std::shared_ptr<void> {
        std::map<std::string, Binding> vars{
            {"callsign", {app.callsign, {}}}, {"speed", {app.speed, desk::speed_choices()}}, {"vox", {app.vox, {}}},
            {"file_path", {app.file_path, {}}}, {"loc_entry", {app.loc_entry, {}}}, {"dm_to", {app.dm_to, {}}},
            {"morse", {app.morse, {}}}, {"fec", {app.fec, {}}}, {"path", {app.path, {}}},
            {"sfile_path", {app.sfile_path, {}}},
            {"peer", {app.tcp->field_var(streampanel::Field::peer), {}}},
            {"stream_port", {app.tcp->field_var(streampanel::Field::port), {}}}};
        return Driver::from_env(
            tk, std::move(vars),
            {{"message", app.message}, {"smessage", app.smessage}, {"stream_text", app.tcp->send_widget()}});
    });
    return true;
}();

}  // namespace

}  // namespace zelvo::driver
