import { describe, expect, it } from 'vitest';
import { formatApprovalArgs, shortenPath, toolStepLabel } from './tools';

describe('toolStepLabel', () => {
  it.each([
    ['press_key', { modifiers: ['ctrl', 'shift'], key: 's' }, 'Pressing ctrl+shift+s'],
    ['press_key', { key: 's' }, 'Pressing s'],
    ['press_key', { modifiers: [], key: 'a' }, 'Pressing a'],
    ['type_text', { text: 'abcdefghijklmnopqrstuvwxyz0123' }, 'Typing "abcdefghijklmnopqrstuv\u2026"'],
    ['type_text', { text: 'short' }, 'Typing "short"'],
    ['click_at', { x: 10, y: 20 }, 'Clicking (10, 20)'],
    ['drag_mouse', { from_x: 1, from_y: 2, to_x: 3, to_y: 4 }, 'Dragging (1,2)\u2192(3,4)'],
    ['focus_window', {}, 'Focusing window'],
    ['focus_window', { title: 'Mail' }, 'Focusing Mail'],
    ['read_file', { path: 'C:\\Users\\me\\Documents\\notes.txt' }, 'Reading \u2026/Documents/notes.txt'],
    ['read_file', {}, 'Reading '],
    ['open_url', { url: 'https://www.example.com/a/very/long/path/indeed' }, 'Opening www.example.com/a/very/long/pa'],
    ['run_command', { program: 'git' }, 'Running git'],
    ['scroll', {}, 'Scrolling '],
    ['agent mode \u00b7 m', {}, 'agent mode \u00b7 m'],
  ])('%s %j', (name, args, label) => {
    expect(toolStepLabel(name, args)).toBe(label);
  });

  it.each([
    ['C:\\Users\\me\\Documents\\notes.txt', '\u2026/Documents/notes.txt'],
    ['notes.txt', 'notes.txt'],
    ['dir\\notes.txt', 'dir\\notes.txt'],
    ['/a/b/c', '\u2026/b/c'],
  ])('shortenPath(%s)', (path, out) => expect(shortenPath(path)).toBe(out));
});

describe('formatApprovalArgs', () => {
  it('writes a command line and then the other arguments', () => {
    expect(formatApprovalArgs('run_command', { program: 'git', args: ['commit', '-m', 'new notes', ''], working_dir: 'C:\\work' })).toBe(
      'git commit -m "new notes" ""\nworking_dir: C:\\work',
    );
  });

  it('quotes double quotes inside, and writes non-text values as JSON', () => {
    expect(formatApprovalArgs('run_command', { program: 'echo', args: ['say "hi"'] })).toBe('echo "say \\"hi\\""');
    expect(formatApprovalArgs('write_file', { path: 'a.txt', lines: 3, opts: { x: true } })).toBe('path: a.txt\nlines: 3\nopts: {"x":true}');
    expect(formatApprovalArgs('run_command', { program: 'ls', args: 'not a list' })).toBe('ls\nargs: not a list');
  });
});
