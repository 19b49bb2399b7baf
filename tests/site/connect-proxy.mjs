// A minimal HTTP CONNECT proxy for tests of the HTTPS client's proxy settings.
// stdout: {"port"} once listening, then {"event":"connect","target":"host:port"} per tunnel.
import http from "node:http";
import net from "node:net";

const emit = (e) => process.stdout.write(JSON.stringify(e) + "\n");
const server = http.createServer((req, res) => res.writeHead(405).end());
server.on("connect", (req, client, head) => {
  emit({ event: "connect", target: req.url });
  const [host, port] = req.url.split(":");
  const upstream = net.connect(Number(port), host === "localhost" ? "127.0.0.1" : host, () => {
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
server.listen(0, "127.0.0.1", () => emit({ port: server.address().port }));
