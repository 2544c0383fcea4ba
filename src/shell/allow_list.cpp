/*
 * Answers whether a pair of group and command names stands in a table fixed at compile time.
 * page_may_call() is the way in, and the table itself is visible to this file alone. Nothing here
 * changes at run time, so calls may come in any order and from several threads at once without a
 * lock. The answer is a plain bool: acting on a refusal is left to the caller, and the arguments
 * of a command play no part in the decision.
 */
#include "shell/allow_list.hpp"

#include <array>
#include <utility>

namespace varnelle::shell {

namespace {

// The one permission set, granted to the window "main". The window group is
// read-only but for toggling maximisation: nothing that moves, resizes,
// closes or makes windows; the opener's open_url is further limited to
// https addresses by the opener itself.
constexpr std::pair<std::string_view, std::string_view> kAllowed[] = {
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"},
    {"app", "remove_listener"}, {"app", "supports_multiple_windows"}, {"app", "version"}, {"app", "shell_version"},
    {"dialog", "open"},
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "rgba"}, {"image", "size"},
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "set_checked"}, {"menu", "set_enabled"},
    {"menu", "set_icon"}, {"menu", "set_text"},
    {"notification", "batch"}, {"notification", "cancel"}, {"notification", "check_permissions"},
    {"notification", "create_channel"}, {"notification", "delete_channel"}, {"notification", "get_active"},
    {"notification", "get_pending"}, {"notification", "is_permission_granted"}, {"notification", "list_channels"},
    {"notification", "notify"}, {"notification", "permission_state"}, {"notification", "register_action_types"},
    {"notification", "register_listener"}, {"notification", "remove_active"}, {"notification", "remove_listener"},
    {"notification", "request_permission"}, {"notification", "show"},
    {"opener", "open_url"}, {"opener", "reveal_item_in_dir"},
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "normalize"},
    {"path", "resolve"}, {"path", "resolve_directory"},
    {"process", "restart"},
    {"resources", "close"},
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_as_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"}, {"tray", "set_title"},
    {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"updater", "check"}, {"updater", "download"}, {"updater", "download_and_install"}, {"updater", "install"},
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"}, {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"}, {"window", "available_monitors"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "inner_position"},
    {"window", "inner_size"}, {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"},
    {"window", "is_fullscreen"}, {"window", "is_maximizable"}, {"window", "is_maximized"},
    {"window", "is_minimizable"}, {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "monitor_from_point"}, {"window", "outer_position"}, {"window", "outer_size"},
    {"window", "primary_monitor"}, {"window", "scale_factor"}, {"window", "scene_identifier"}, {"window", "theme"},
    {"window", "title"},
};

}  // namespace

// Both names must match within one entry, byte for byte and in the same case: "window" with
// "title" is allowed, but "app" with "title" is not, although each word occurs in the table. There
// are no wildcards, so granting a whole group means listing each of its commands. An empty name
// matches nothing, because no entry has an empty half.
bool page_may_call(std::string_view group, std::string_view command) {
  // The scan runs from the top and stops at the first match, so the order of entries affects the
  // time taken but not the answer, and a duplicate entry would change nothing. Comparing views
  // checks length and bytes without allocating.
  for (const auto& [g, c] : kAllowed)
    if (g == group && c == command) return true;
  // Refusal is the default: a new command stays blocked until its exact pair is added to kAllowed,
  // and a misspelt entry leaves the intended command refused.
  return false;
}

}  // namespace varnelle::shell
