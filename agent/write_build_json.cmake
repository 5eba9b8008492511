# Writes build.json for the staged service: the shell version and a hash of the agent's
# sources, so that a changed service gets a new build id.
#   -DAGENT_DIR=<agent folder> -DVERSION=<shell version> -DOUTPUT=<build.json>
file(GLOB_RECURSE sources RELATIVE "${AGENT_DIR}" "${AGENT_DIR}/server/*.mjs" "${AGENT_DIR}/ui/*")
list(SORT sources)
set(digest_input "${VERSION}\n")
foreach(source IN LISTS sources)
    file(SHA256 "${AGENT_DIR}/${source}" source_hash)
    string(APPEND digest_input "${source} ${source_hash}\n")
endforeach()
string(SHA256 digest "${digest_input}")
string(SUBSTRING "${digest}" 0 16 short_digest)
file(WRITE "${OUTPUT}.tmp" "{\"build\":\"${VERSION}-${short_digest}\"}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
