// Serves dist/ on 127.0.0.1 with the stand-in bridge injected into index.html,
// for looking at the pages in a browser. Usage: node scripts/preview.mjs [port]
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "..", "dist");
const port = Number(process.argv[2] ?? 4173);
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

createServer(async (req, res) => {
  const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
  const rel = normalize(path === "/" ? "/index.html" : path).replace(/^([/\\])+/, "");
  if (rel.startsWith("..")) return void res.writeHead(403).end();
  try {
    if (rel === "preview-bridge.js") {
      res.writeHead(200, { "content-type": types[".js"] }).end(await readFile(join(here, "preview-bridge.js")));
      return;
    }
    let body = await readFile(join(dist, rel));
    if (rel === "index.html") body = Buffer.from(body.toString().replace("<head>", '<head>\n    <script src="./preview-bridge.js"></script>'));
    res.writeHead(200, { "content-type": types[extname(rel)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
}).listen(port, "127.0.0.1", () => console.log(`preview on http://127.0.0.1:${port}/`));
