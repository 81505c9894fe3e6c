import { describe, expect, it } from 'vitest';
import { draftToQuote, extractAnswer, stripInlineMarkdown, stripPreamble, stripTrailingNotes, textForInsert, unwrapQuotes } from './clean';

const F = '```';

describe('extractAnswer', () => {
  it.each([
    ['here-is intro and closing offer', "Sure! Here is a reply:\n\nThanks, I'll be there at 5.\n\nWould you like a more formal version?", "Thanks, I'll be there at 5."],
    ['separator lines give the middle part', 'Some lead-in.\n---\nThe answer itself.\n---\nA closing remark.', 'The answer itself.'],
    ['a single "based on" paragraph is left alone', 'Based on the text, the meeting is at noon.', 'Based on the text, the meeting is at noon.'],
    ['an opening remark before a second paragraph is dropped', 'Looking at the selection, it is a recipe.\n\nAdd salt to taste.', 'Add salt to taste.'],
    ['the first draft body wins', `Intro\n${F}draft\n  Hello Sam,\nsee you.  \n${F}\n${F}draft\nsecond\n${F}`, 'Hello Sam,\nsee you.'],
    ['an unclosed draft runs to the end', `Intro\n${F}draft\nHi there\nbye`, 'Hi there\nbye'],
    ['a label line', 'Reply:\nSounds good to me.', 'Sounds good to me.'],
    ['a quoted answer after a lead-in', 'Here is what you could say: "I will call you tomorrow."', 'I will call you tomorrow.'],
    ['a lead-in naming the reply', 'This is a polite decline you can send: No, thank you.', 'No, thank you.'],
    ['notes heading and everything after it go', 'Para one.\n\nPara two.\n\n**Notes:** keep it short.\n\nMore notes.', 'Para one.\n\nPara two.'],
    ['whole text in quotes is unwrapped', '"Just this."', 'Just this.'],
  ])('%s', (_name, input, expected) => {
    expect(extractAnswer(input)).toBe(expected);
  });
});

describe('helpers', () => {
  it('stripPreamble keeps plain text and stripTrailingNotes keeps one paragraph', () => {
    expect(stripPreamble('Just an answer.')).toBe('Just an answer.');
    expect(stripTrailingNotes('Would you like more?')).toBe('Would you like more?');
    expect(stripTrailingNotes('Answer.\n\n---\n\nLet me know which one you prefer.')).toBe('Answer.');
  });

  it.each([
    ['"a "b" c"', '"a "b" c"'],
    ['\u00abbonjour\u00bb', 'bonjour'],
    ['\u201c x \u201d', 'x'],
  ])('unwrapQuotes(%s)', (input, out) => expect(unwrapQuotes(input)).toBe(out));

  it('stripInlineMarkdown removes code, bold, italic, heading and quote marks only', () => {
    expect(stripInlineMarkdown('# Title\n> **bold** and *it* and `code` and _u_ and 2*3*4 and ~~s~~')).toBe(
      'Title\nbold and it and code and _u_ and 2*3*4 and ~~s~~',
    );
  });

  it('draftToQuote turns a draft into a quotation', () => {
    expect(draftToQuote(`Intro\n${F}draft\nline 1\nline 2\n\n${F}\nAfter`)).toBe('Intro\n> line 1\n> line 2\nAfter');
  });
});

describe('textForInsert', () => {
  it.each([
    ['a draft body, without inline marks', `Here:\n${F}draft\n**Hi** Sam,\n*see* you\n${F}\nNotes`, 'Hi Sam,\nsee you'],
    ['an unclosed draft', `Intro\n${F}draft\nHi there`, 'Hi there'],
    ['exactly one fenced block, unchanged', `Run this:\n\n${F}sh\n  ls -la  **x**\n${F}\n\nIt lists files.`, '  ls -la  **x**'],
    ['two fenced blocks: the cleaned answer with bodies and no fences', `First:\n${F}\na = 1\n${F}\nThen **b**:\n${F}\nb = 2\n${F}`, 'First:\na = 1\nThen b:\nb = 2'],
    ['plain answer is cleaned', "Here's a reply:\n\n**Yes**, I can.\n\nWant me to make it shorter?", 'Yes, I can.'],
  ])('%s', (_name, input, expected) => {
    expect(textForInsert(input)).toBe(expected);
  });
});
