// The demo back end as the page loads it: the base module with each
// screen's module plugged in. A screen's module depends on the base one,
// never the other way round.
import { chainInvoke, seedChain } from './chainMock';
import { combineInvoke, seedCombine } from './combineMock';
import { downloadInvoke, seedDownloads } from './downloadMock';
import { coverInvoke } from './coverMock';
import { addModule } from './mock';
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

export * from './mock';
