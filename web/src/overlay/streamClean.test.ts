import { describe, expect, it } from 'vitest';
import { extractAnswer } from './clean';
import { StreamedClean } from './streamClean';

const F = '```';

// Answers that take every road of the cleaning, each streamed a character at
// a time: every prefix is a finished answer of its own too.
const ANSWERS: [string, string][] = [
  ['here-is intro and closing offer', "Sure! Here is a reply:\n\nThanks, I'll be there at 5.\n\nWould you like a more formal version?"],
  ['a here-is line in a later paragraph', 'Intro:\n\nSome thought.\nAnd here is the text:\n\n\nFirst.\n \nStill first.\n\nSecond.'],
  ['separator lines', 'Some lead-in.\n---\nThe answer itself.\n---\nA closing remark.\n\n***\nMore\n-- \n---x\n  - - -'],
  ['separators with empty parts', '---\n\n***\nOnly.\n----\n \n---\nTwo\n---\n-'],
  ['an opening remark', 'Looking at the selection, it is a recipe.\n\nAdd salt to taste.\n\nNotes: none.'],
  ['a first paragraph ending in a colon', '  Sure:\n\n\n  Body one.  \n\nBody two.\n\nLet me know if you would like changes.\n\n---'],
  ['drafts', `Intro\n${F}draf\n${F}draft x\n  Hello Sam,\n\nsee you.  \n${F} \n${F}draft\nsecond\n${F}`],
  ['a draft closed right away, then text', `${F}draft\n${F}\nafter`],
  ['an unclosed draft with empty lines first', `Intro\n\n${F}draft\n\n\n  Hi there\nbye\n${F}x`],
  ['label lines', 'Some words\nReply:\n\n   \n  Sounds good.\n\nWould you like more?\n\nAnswer:\nlater'],
  ['a label after a carriage return', 'Hi\rText: \n\nThe text.'],
  ['a quoted answer', 'Here is what you could say: "I will call "you" tomorrow."'],
  ['a quoted answer with notes', 'A lead-in of some length:\n\u201cYes, fine.\n\nTips: be brief.\u201d'],
  ['a lead-in naming the reply', 'This is a polite decline you can send:  No, thank you.\n\nFeel free to adjust it.'],
  ['a lead-in without a space after its colon', 'This is a polite decline you can send:No.'],
  ['whole text in quotes', '"Just this."'],
  ['quotes around paragraphs then an offer', '\u00abFirst.\n\nSecond.\u00bb\n\nWould you like another?\n\nShall I go on?'],
  ['notes heading and rules', 'Para one.\n\nPara two.\n\n**Notes:** keep it short.\n\nMore notes.'],
  ['offers and rules at the end', 'Answer.\n\n---\n\nLet me know which one you prefer.\n\nI can also make it shorter.'],
  ['white space only', ' \n\n \t\n'],
  ['a long answer', `${'Word '.repeat(80)}\n\n`.repeat(4) + 'If you would like, I can expand it.'],
];

describe('StreamedClean', () => {
  it.each(ANSWERS)('gives what extractAnswer gives for every finished prefix: %s', (_name, answer) => {
    const cleaner = new StreamedClean();
    for (let end = 0; end <= answer.length; end += 1) {
      const prefix = answer.slice(0, end);
      cleaner.clean(prefix, false);
      expect(cleaner.clean(prefix, true), JSON.stringify(prefix)).toBe(extractAnswer(prefix));
    }
  });

  it('gives what extractAnswer gives for answers put together at random from pieces of all those', () => {
    const pieces = ['Here is it:', 'Reply:', 'Notes: x', 'Would you like more?', '---', '***', `${F}draft`, F, '"', '\u201d', 'Sure:', 'Based on it', 'Plain words', '  ', '', 'This is the reply you can send: ok', '\r'];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 200; round += 1) {
      const breaks = ['\n', '\n\n', ' ', '\n \n'];
      const answer = Array.from({ length: 3 + random(8) }, () => pieces[random(pieces.length)] + breaks[random(breaks.length)]).join('');
      const cleaner = new StreamedClean();
      for (let end = 0; end <= answer.length; end += 1 + random(3)) {
        const prefix = answer.slice(0, end);
        cleaner.clean(prefix, false);
        expect(cleaner.clean(prefix, true), JSON.stringify(prefix)).toBe(extractAnswer(prefix));
      }
    }
  });

  it('gives the same when the text arrives in chunks of many lines, or starts again', () => {
    for (const [, answer] of ANSWERS) {
      const cleaner = new StreamedClean();
      for (const size of [7, 40]) {
        for (let end = 0; end < answer.length + size; end += size) cleaner.clean(answer.slice(0, end), false);
        expect(cleaner.clean(answer, true)).toBe(extractAnswer(answer));
        // Another text, which does not extend it.
        expect(cleaner.clean('Reply:\nOther.', true)).toBe('Other.');
      }
    }
  });

  it('while streaming keeps the quotes and an offer past the window, and takes them off at the end', () => {
    const quoted = 'Here is what you could say: "I will call."';
    const cleaner = new StreamedClean();
    expect(cleaner.clean(quoted, false)).toBe(quoted);
    expect(cleaner.clean(quoted, true)).toBe('I will call.');
    const late = `Answer.\n\nIf you want ${'more and more '.repeat(30)}then I can help`;
    const streamed = new StreamedClean();
    expect(streamed.clean(late, false)).toBe(late);
    expect(streamed.clean(late, true)).toBe('Answer.');
  });

  it('reads each character a bounded number of times however the answer arrives', () => {
    const paragraph = (i: number) => (i % 7 === 3 ? 'Would you like more?' : `Line ${i} of the answer, with words.\nAnd a second line ${'x'.repeat(i % 50)}.`);
    const answer =
      'Here is the reply:\n\n' + Array.from({ length: 400 }, (_, i) => paragraph(i)).join('\n\n') + `\n\nNotes: ${'n'.repeat(3000)}`;
    for (const chunk of [1, 3, 20]) {
      const cleaner = new StreamedClean();
      for (let end = chunk; end < answer.length + chunk; end += chunk) cleaner.clean(answer.slice(0, end), false);
      expect(cleaner.clean(answer, true)).toBe(extractAnswer(answer));
      // Each line read once, each paragraph once more, and at most the
      // window of the growing paragraph (and small steps) per update.
      const updates = Math.ceil(answer.length / chunk);
      expect(cleaner.work).toBeLessThan(3 * answer.length + updates * 2 * 256);
    }
  });
});
