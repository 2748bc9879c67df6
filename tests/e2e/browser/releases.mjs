// A release repository of the browser tests' own: tests/support/repository_server.py
// on 127.0.0.1 over HTTPS, with a certificate from a test authority made here by
// the OpenSSL command line, publishing the program's releases.
//
//   const server = await ReleaseServer.start();   // await server.close() stops it
//   server.publish(["0.7.4"]);                   // the releases, from the next request on
//   new Daemon({ env: server.environment() })    // the daemon reads releases from it
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { repo, slack } from "./harness.mjs";

const SERVER = path.join(repo, "tests", "support", "repository_server.py");
const API = "/api/v1/repos/deskvigil/deskvigil_release";
const RAW = "/deskvigil/deskvigil_release/raw/commit/";

// The system and processor this build's packages are named for.
const SYSTEMS = { linux: "linux", darwin: "darwin", win32: "windows" };
const PROCESSORS = { x64: "amd64", arm64: "arm64" };
export const platform = `${SYSTEMS[process.platform]}/${PROCESSORS[process.arch]}`;

export function archiveName(version) {
  const [system, processor] = platform.split("/");
  return `deskvigil-v${version}-${system}-${processor}${system === "windows" ? ".zip" : ".tar.gz"}`;
}

export class ReleaseServer {
  static async start() {
    const server = new ReleaseServer();
    try {
      await server.launch();
    } catch (err) {
      await server.close();
      throw err;
    }
    return server;
  }

  constructor() {
    this.folder = mkdtempSync(path.join(os.tmpdir(), "deskvigil-releases-"));
    this.routes = path.join(this.folder, "routes.json");
    this.log = path.join(this.folder, "requests.log");
    this.caFile = path.join(this.folder, "ca.pem");
    this.proc = null;
  }

  async launch() {
    const run = (...args) => execFileSync("openssl", args, { cwd: this.folder, stdio: "pipe", timeout: 30000 });
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=deskvigil test authority");
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1");
    writeFileSync(path.join(this.folder, "srv.ext"),
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
      "-out", "srv.pem", "-days", "1", "-extfile", "srv.ext");
    this.serve({});
    this.proc = spawn("python3", [SERVER, "--cert", "srv.pem", "--key", "srv.key", "--routes", this.routes,
      "--log", this.log], { cwd: this.folder, stdio: ["ignore", "pipe", "inherit"] });
    const line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("release server did not start")), 10000 * slack);
      let out = "";
      this.proc.stdout.on("data", (d) => {
        out += d;
        if (out.includes("\n")) {
          clearTimeout(timer);
          resolve(out.split("\n")[0]);
        }
      });
      this.proc.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`release server exited ${code}`));
      });
    });
    this.origin = `https://127.0.0.1:${line.split(":").pop()}`;
  }

  environment() {
    return { DESKVIGIL_RELEASE_ORIGIN: this.origin, DESKVIGIL_RELEASE_CA_FILE: this.caFile };
  }

  // What the server answers, by request target, from the next request on.
  serve(routes) {
    writeFileSync(this.routes + ".new", JSON.stringify(routes));
    renameSync(this.routes + ".new", this.routes);
  }

  // Publishes service releases at one commit of the main branch, each with a
  // package for this build's platform. Returns the release records the daemon
  // will report, by version.
  publish(versions, commit = "c0ffee".padEnd(40, "0")) {
    const routes = {
      [`${API}/branches/main`]: { body: JSON.stringify({ name: "main", commit: { id: commit } }) },
      [`${API}/contents/service?ref=${commit}`]: {
        body: JSON.stringify(versions.map((v) => ({ name: `v${v}`, type: "dir" }))),
      },
    };
    const releases = {};
    for (const version of versions) {
      const archive = archiveName(version);
      const bytes = `package ${version}\n`;
      const sha256 = createHash("sha256").update(bytes).digest("hex");
      const raw = (file) => `${RAW}${commit}/service/v${version}/${file}`;
      routes[`${API}/contents/service/v${version}?ref=${commit}`] = {
        body: JSON.stringify([
          { name: archive, type: "file", size: bytes.length },
          { name: "SHA256SUMS", type: "file", size: 100 },
          { name: "README.md", type: "file", size: 10 },
        ]),
      };
      routes[raw("SHA256SUMS")] = { body: `${sha256}  ${archive}\n` };
      routes[raw("README.md")] = { body: `# ${version}\n` };
      routes[raw(archive)] = { body: bytes };
      releases[version] = { version, commit, archive, sha256, notes_url: this.origin + raw("README.md") };
    }
    this.serve(routes);
    return releases;
  }

  requests() {
    try {
      return readFileSync(this.log, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }

  async close() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      const exited = new Promise((r) => this.proc.once("exit", r));
      this.proc.kill("SIGKILL");
      await exited;
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}
