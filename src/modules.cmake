# Every module of the package, one line each.
varnholt_module(varnholt._interop_probe SOURCES src/varnholt/_interop_probe.cpp)
varnholt_module(varnholt.bootstrap SOURCES src/varnholt/bootstrap.cpp)
varnholt_module(varnholt.utils.config SOURCES src/varnholt/utils/config.cpp)
varnholt_module(varnholt.utils.roleprefs SOURCES src/varnholt/utils/roleprefs.cpp)
varnholt_module(varnholt.utils.linkyard SOURCES src/varnholt/utils/linkyard.cpp)
varnholt_module(varnholt.llm.modelport SOURCES src/varnholt/llm/modelport.cpp)
varnholt_module(varnholt.llm.localmodel SOURCES src/varnholt/llm/localmodel.cpp)
varnholt_module(varnholt.llm.skyoracle SOURCES src/varnholt/llm/skyoracle.cpp)
