// Starts `vesk lsp` for .vsk files. The host modules come from the project's pyproject.toml
// ([tool.vesk] host = ...) or vesk.toml, which the server reads itself.
const vscode = require("vscode");
const { LanguageClient, TransportKind } = require("vscode-languageclient/node");

let client;

function activate(context) {
  const [command, ...args] = vscode.workspace.getConfiguration("vesk").get("server.command", ["vesk", "lsp"]);
  const server = { command, args, transport: TransportKind.stdio };
  client = new LanguageClient("vesk", "Vesk", server, {
    documentSelector: [{ language: "vesk" }],
    synchronize: {
      fileEvents: vscode.workspace.createFileSystemWatcher("**/{pyproject.toml,vesk.toml}"),
    },
  });
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
