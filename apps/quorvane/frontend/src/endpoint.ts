/**
 * The port an `opc.tcp://host:port[/path]` URL names, or undefined when it names none. The
 * server's start answers with the URL it listens on: the port there is the one in use, also
 * when the system chose it.
 */
export function portOfUrl(url: string): number | undefined {
  const match = /^opc\.tcp:\/\/(?:\[[^\]/]*\]|[^/:[\]]*):(\d{1,5})(?:\/|$)/.exec(url)
  if (!match) return undefined
  const port = Number(match[1])
  return port <= 65535 ? port : undefined
}
