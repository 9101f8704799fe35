# Lays out the dashboard as rigwarden serves it: the scripts of web/ (index.js joined from
# its parts), uPlot's script as uplot.js, its styles wrapped in uplot.css.js (rigwarden serves
# only names with ".js", and the fixed page has no link element, so the script injects them)
# and uPlot's licence beside it.
# Usage: cmake -DSRC=web -DMODULES=node_modules -DOUT=folder -P scripts/layout-web.cmake
set(uplot "${MODULES}/uplot")
if(NOT EXISTS "${uplot}/dist/uPlot.iife.min.js")
  message(FATAL_ERROR "uPlot is missing from ${MODULES}: run npm ci in the repository (make does it)")
endif()
file(MAKE_DIRECTORY "${OUT}")
# The page's script is one file, served as index.js, kept in web/index/ as one part per
# section in this order: the parts share one closure, the first opening it, the last closing it.
set(index_parts main history store page counts table events detail plots refreshes)
set(index "")
foreach(part IN LISTS index_parts)
  file(READ "${SRC}/index/${part}.js" text)
  string(APPEND index "${text}")
endforeach()
file(WRITE "${OUT}/index.js.tmp" "${index}")
configure_file("${OUT}/index.js.tmp" "${OUT}/index.js" COPYONLY)
file(REMOVE "${OUT}/index.js.tmp")
configure_file("${SRC}/rigwarden-core.js" "${OUT}/rigwarden-core.js" COPYONLY)
configure_file("${SRC}/overview.js" "${OUT}/overview.js" COPYONLY)
configure_file("${SRC}/rigwarden-history.js" "${OUT}/rigwarden-history.js" COPYONLY)
configure_file("${SRC}/actions.js" "${OUT}/actions.js" COPYONLY)
configure_file("${SRC}/devices-worker.js" "${OUT}/devices-worker.js" COPYONLY)
configure_file("${uplot}/dist/uPlot.iife.min.js" "${OUT}/uplot.js" COPYONLY)
configure_file("${uplot}/LICENSE" "${OUT}/uplot.LICENSE" COPYONLY)
file(READ "${uplot}/dist/uPlot.min.css" css)
string(REPLACE "\\" "\\\\" css "${css}")
string(REPLACE "\"" "\\\"" css "${css}")
string(REPLACE "\n" "" css "${css}")
file(WRITE "${OUT}/uplot.css.js" "// uPlot's styles (MIT licence, see uplot.LICENSE).\nwindow.UPLOT_CSS = \"${css}\";\n")
