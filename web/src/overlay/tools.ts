// Labels of tool steps and the text of approval requests.

const str = (v: unknown): string => (v == null ? '' : typeof v === 'string' ? v : String(v));

/** The last two parts of a long path after "…/"; short paths unchanged. */
export function shortenPath(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/');
  return parts.length > 2 ? `\u2026/${parts.slice(-2).join('/')}` : path;
}

/** One line that says what a tool call does. */
export function toolStepLabel(name: string, args: Record<string, unknown> = {}): string {
  switch (name) {
    case 'take_screenshot':
      return 'Taking screenshot';
    case 'focus_window':
      return `Focusing ${args.title ? str(args.title) : 'window'}`;
    case 'click_at':
      return `Clicking (${str(args.x)}, ${str(args.y)})`;
    case 'drag_mouse':
      return `Dragging (${str(args.from_x)},${str(args.from_y)})\u2192(${str(args.to_x)},${str(args.to_y)})`;
    case 'press_key': {
      const mods = Array.isArray(args.modifiers) && args.modifiers.length > 0 ? `${args.modifiers.map(str).join('+')}+` : '';
      return `Pressing ${mods}${str(args.key)}`;
    }
    case 'type_text': {
      const t = str(args.text);
      return `Typing "${t.length > 22 ? `${t.slice(0, 22)}\u2026` : t}"`;
    }
    case 'insert_at_cursor':
      return 'Inserting text';
    case 'scroll':
      return `Scrolling ${str(args.direction)}`;
    case 'get_active_window':
      return 'Getting active window';
    case 'get_selected_text':
      return 'Getting selected text';
    case 'read_clipboard':
      return 'Reading clipboard';
    case 'copy_to_clipboard':
      return 'Copying to clipboard';
    case 'read_file':
      return `Reading ${shortenPath(str(args.path))}`;
    case 'list_dir':
      return `Listing ${shortenPath(str(args.path))}`;
    case 'write_file':
      return `Writing ${shortenPath(str(args.path))}`;
    case 'open_url':
      return `Opening ${str(args.url).replace(/^https?:\/\//, '').slice(0, 30)}`;
    case 'open_path':
      return `Opening ${shortenPath(str(args.path))}`;
    case 'run_command':
      return `Running ${str(args.program)}`;
    default:
      return name;
  }
}

function quote(value: unknown): string {
  const t = str(value);
  return t === '' || /[\s"]/.test(t) ? `"${t.replace(/"/g, '\\"')}"` : t;
}

/** The arguments of a tool call as lines for the approval dialog. */
export function formatApprovalArgs(tool: string, args: Record<string, unknown>): string {
  const rest: Record<string, unknown> = { ...(args ?? {}) };
  const lines: string[] = [];
  if (tool === 'run_command' && typeof rest.program === 'string') {
    const list = Array.isArray(rest.args) ? rest.args : null;
    lines.push([rest.program, ...(list ?? []).map(quote)].join(' '));
    delete rest.program;
    if (list) delete rest.args;
  }
  for (const [key, value] of Object.entries(rest)) {
    lines.push(`${key}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
  }
  return lines.join('\n');
}
