-- Drives `vesk lsp` from Neovim's built-in client (0.7 and newer), headless, as a user would
-- configure it (see the guide): filetype detection for *.vsk, a client started for the buffer.
-- The environment says what to run and where to write what the client saw, as JSON.
local script, out, cmd = vim.env.VESK_SCRIPT, vim.env.VESK_OUT, vim.fn.json_decode(vim.env.VESK_LSP_COMMAND)
local seen = {}

vim.cmd("autocmd BufRead,BufNewFile *.vsk setfiletype vesk")
vim.api.nvim_create_autocmd("FileType", {
  pattern = "vesk",
  callback = function(args)
    local root = vim.fs and vim.fs.dirname(args.file) or vim.fn.fnamemodify(args.file, ":p:h")
    local id = vim.lsp.start_client({ name = "vesk", cmd = cmd, root_dir = root })
    vim.lsp.buf_attach_client(args.buf, id)
  end,
})

local function finish()
  local f = io.open(out, "w")
  f:write(vim.fn.json_encode(seen))
  f:close()
  vim.cmd("qall!")
end

local function diagnostics(buf)
  local found = {}
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    table.insert(found, { message = d.message, line = d.lnum, col = d.col })
  end
  return found
end

local ok, err = pcall(function()
  vim.cmd("edit " .. vim.fn.fnameescape(script))
  local buf = vim.api.nvim_get_current_buf()
  seen.filetype = vim.bo[buf].filetype
  vim.wait(20000, function() return #vim.diagnostic.get(buf) > 0 end, 50)
  seen.opened = diagnostics(buf)

  -- Replace the unknown action with a known one: the error goes away.
  local d = vim.diagnostic.get(buf)[1]
  vim.api.nvim_buf_set_text(buf, d.lnum, d.col, d.end_lnum, d.end_col, { "beep" })
  vim.wait(20000, function() return #vim.diagnostic.get(buf) == 0 end, 50)
  seen.edited = diagnostics(buf)

  local client = vim.lsp.get_active_clients()[1]
  vim.api.nvim_win_set_cursor(0, { 2, 1 }) -- on `left`
  local hover = client.request_sync("textDocument/hover", vim.lsp.util.make_position_params(), 10000, buf)
  seen.hover = hover and hover.result and hover.result.contents.value or vim.NIL

  vim.api.nvim_buf_set_lines(buf, -1, -1, true, { "mo" })
  local last = vim.api.nvim_buf_line_count(buf)
  vim.api.nvim_win_set_cursor(0, { last, 2 })
  local completion = client.request_sync("textDocument/completion", vim.lsp.util.make_position_params(), 10000, buf)
  seen.completion = {}
  for _, item in ipairs(completion and completion.result and completion.result.items or {}) do
    table.insert(seen.completion, { label = item.label, start = item.textEdit.range.start.character })
  end
end)
if not ok then seen.error = tostring(err) end
finish()
