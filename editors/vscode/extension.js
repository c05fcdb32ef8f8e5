// Starts `vesk lsp` for .vsk files, and `vesk debug` for launch configurations of type "vesk". The
// host modules come from the project's pyproject.toml ([tool.vesk] host = ...) or vesk.toml, which
// both read themselves.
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
  context.subscriptions.push(vscode.debug.registerDebugAdapterDescriptorFactory("vesk", {
    createDebugAdapterDescriptor() {
      const [debugCommand, ...debugArgs] = vscode.workspace.getConfiguration("vesk").get("debug.command", ["vesk", "debug"]);
      return new vscode.DebugAdapterExecutable(debugCommand, debugArgs);
    },
  }));
  // The protocol has no "next pass"; the adapter takes it as a request of its own.
  context.subscriptions.push(vscode.commands.registerCommand("vesk.nextPass", () => {
    const session = vscode.debug.activeDebugSession;
    return session && session.type === "vesk" ? session.customRequest("nextPass") : undefined;
  }));
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
