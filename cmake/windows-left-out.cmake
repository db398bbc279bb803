# Packages (and parts of packages) the Windows build leaves out for now,
# each with what blocks it.
kelmoria_windows_leave_out(src/yamux "sessions over POSIX descriptors (poll, socketpair, eventfd) and gRPC's POSIX descriptor channels")
kelmoria_windows_leave_out(src/gateway "links src/yamux")
kelmoria_windows_leave_out(sdk/session "the plugin-side session links src/yamux")
kelmoria_windows_leave_out(src/modules/plugin_runtime "links src/gateway and src/yamux")
kelmoria_windows_leave_out(src/modules/plugin_manager "links src/gateway")
kelmoria_windows_leave_out(src/modules/scheduler "links src/gateway")
kelmoria_windows_leave_out(src/modules/agent_config "links src/gateway")
kelmoria_windows_leave_out(src/modules/power_events "links src/gateway")
kelmoria_windows_leave_out(testing/plugins "the test plugin links the SDK's plugin session")
kelmoria_windows_leave_out(testing/repo_server "POSIX sockets; only the plugin manager's tests, left out above, serve from it")
kelmoria_windows_leave_out(bench "links the packages above; its Go plugin pair has no Windows build")
# kelmoria-agent.exe is built without the modules left out above: it runs
# its commands (version, config), but its serve cannot start them.
