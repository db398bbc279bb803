# Packages (and parts of packages) the Windows build leaves out for now,
# each with what blocks it.
kelmoria_windows_leave_out(src/modules/plugin_runtime "reads the plugins' pipes as POSIX descriptors (a stderr reader polling an eventfd, descriptors closed by the connection and the instance) instead of the platform layer's pipe ends")
kelmoria_windows_leave_out(src/modules/plugin_manager "its tests install and start plugins through src/modules/plugin_runtime")
kelmoria_windows_leave_out(src/modules/scheduler "its tests start plugins through src/modules/plugin_runtime")
kelmoria_windows_leave_out(src/modules/power_events "its tests start plugins through src/modules/plugin_runtime")
kelmoria_windows_leave_out(testing/repo_server "POSIX sockets; only the plugin manager's tests, left out above, serve from it")
kelmoria_windows_leave_out(bench "links the packages above; its Go plugin pair has no Windows build")
# kelmoria-agent.exe is built without the modules left out above: it runs
# its commands (version, config), but its serve cannot start plugins.
