# Packages (and parts of packages) the Windows build leaves out for now,
# each with what blocks it.
kelmoria_windows_leave_out(testing/repo_server "POSIX sockets and an eventfd; only tests serve from it (theirs are left out with it)")
kelmoria_windows_leave_out(bench "its Go plugin pair has no Windows build, and the footprint benchmark reads /proc")
