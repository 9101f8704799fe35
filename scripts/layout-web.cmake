# Lays out the dashboard as rigwarden serves it: the scripts of web/, uPlot's script as
# uplot.js, its styles wrapped in uplot.css.js (rigwarden serves only names with ".js", and the
# fixed page has no link element, so the script injects them) and uPlot's licence beside it.
# Usage: cmake -DSRC=web -DMODULES=node_modules -DOUT=folder -P scripts/layout-web.cmake
set(uplot "${MODULES}/uplot")
if(NOT EXISTS "${uplot}/dist/uPlot.iife.min.js")
  message(FATAL_ERROR "uPlot is missing from ${MODULES}: run npm ci in the repository (make does it)")
endif()
file(MAKE_DIRECTORY "${OUT}")
configure_file("${SRC}/index.js" "${OUT}/index.js" COPYONLY)
configure_file("${SRC}/rigwarden-core.js" "${OUT}/rigwarden-core.js" COPYONLY)
configure_file("${SRC}/actions.js" "${OUT}/actions.js" COPYONLY)
configure_file("${SRC}/rigwarden-history.js" "${OUT}/rigwarden-history.js" COPYONLY)
configure_file("${uplot}/dist/uPlot.iife.min.js" "${OUT}/uplot.js" COPYONLY)
configure_file("${uplot}/LICENSE" "${OUT}/uplot.LICENSE" COPYONLY)
file(READ "${uplot}/dist/uPlot.min.css" css)
string(REPLACE "\\" "\\\\" css "${css}")
string(REPLACE "\"" "\\\"" css "${css}")
string(REPLACE "\n" "" css "${css}")
file(WRITE "${OUT}/uplot.css.js" "// uPlot's styles (MIT licence, see uplot.LICENSE).\nwindow.UPLOT_CSS = \"${css}\";\n")
