# Every module of the package, one line each.
varnholt_module(varnholt._interop_probe SOURCES src/varnholt/_interop_probe.cpp)
varnholt_module(varnholt.bootstrap SOURCES src/varnholt/bootstrap.cpp)
varnholt_module(varnholt.utils.config SOURCES src/varnholt/utils/config.cpp)
varnholt_module(varnholt.utils.roleprefs SOURCES src/varnholt/utils/roleprefs.cpp)
varnholt_module(varnholt.utils.linkyard SOURCES src/varnholt/utils/linkyard.cpp)
varnholt_module(varnholt.llm.tracetalk SOURCES src/varnholt/llm/tracetalk.cpp)
varnholt_module(varnholt.llm.quipmodel SOURCES src/varnholt/llm/quipmodel.cpp)
varnholt_module(varnholt.llm.quipmodellite SOURCES src/varnholt/llm/quipmodellite.cpp)
