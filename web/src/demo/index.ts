// The demo back end as the page loads it: the base module with each
// screen's module plugged in. A screen's module depends on the base one,
// never the other way round.
import { chainInvoke, seedChain } from './chainMock';
import { combineInvoke, seedCombine } from './combineMock';
import { downloadInvoke, seedDownloads } from './downloadMock';
import { coverInvoke } from './coverMock';
import { disk } from './disk';
import { losses } from './losses';
import { addModule, answered, asked, closeWindow, jobSteps, mockInvoke } from './mock';
import { splitInvoke } from './splitMock';
import { seedTranslate, translateInvoke } from './translateMock';
import { seedVoice, voiceInvoke } from './voiceMock';
import { posterInvoke, seedPoster } from './posterMock';
import { publishInvoke, seedPublish } from './publishMock';

addModule('chain', async () => chainInvoke, seedChain);
addModule('download', async () => downloadInvoke, seedDownloads);
addModule('translate', async () => translateInvoke, seedTranslate);
addModule('voice', async () => voiceInvoke, seedVoice);
addModule('combine', async () => combineInvoke, seedCombine);
addModule('split', async () => splitInvoke);
addModule('publish', async () => publishInvoke, seedPublish);
addModule('poster', async () => posterInvoke, seedPoster);
addModule('covers', async () => coverInvoke);

// For the browser tests: the demo's disk, its files read back through the
// commands that read them, the commands the page asked for and those
// answered, what its paid commands billed and the answers they are to lose,
// the hold on its jobs' steps, and the window's close.
(globalThis as { varnelleDemo?: unknown }).varnelleDemo = {
  disk, asked, answered, losses, jobs: jobSteps, invoke: mockInvoke, close: closeWindow,
};

export * from './mock';
