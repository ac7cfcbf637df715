# Every module of the package, one line each.
varnholt_module(varnholt._interop_probe SOURCES src/varnholt/_interop_probe.cpp)
varnholt_module(varnholt.bootstrap SOURCES src/varnholt/bootstrap.cpp)
varnholt_module(varnholt.utils.config SOURCES src/varnholt/utils/config.cpp)
varnholt_module(varnholt.utils.roleprefs SOURCES src/varnholt/utils/roleprefs.cpp)
varnholt_module(varnholt.utils.linkyard SOURCES src/varnholt/utils/linkyard.cpp)
varnholt_module(varnholt.code_gen.sourcesift SOURCES src/varnholt/code_gen/sourcesift.cpp)
varnholt_module(varnholt.code_gen.sourcejudge SOURCES src/varnholt/code_gen/sourcejudge.cpp)
